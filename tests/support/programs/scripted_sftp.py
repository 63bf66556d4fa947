"""An SFTP server with a tree held in memory, for names and paths that no
local file system can hold (a name over 255 bytes, a path over 4,095).

Usage: scripted_sftp.py SETTINGS.json, where the settings give "port",
"host_key" (an OpenSSH Ed25519 private key file), "user", "password" and
"files": {"a/b.txt": "content", ...} below the root "/". Folders are the
parents of the files. Listens on 127.0.0.1 until it is stopped.
"""

import json
import os
import posixpath
import socket
import stat
import sys
import threading

import paramiko

settings = json.load(open(sys.argv[1], encoding="utf-8"))
FILES = {"/" + path: data.encode("utf-8") for path, data in settings["files"].items()}
FOLDERS = {"/": set()}
for path in FILES:
    child = path
    while child != "/":
        parent = posixpath.dirname(child)
        FOLDERS.setdefault(parent, set()).add(posixpath.basename(child))
        child = parent
for path in list(FOLDERS):
    FOLDERS.setdefault(path, set())


def norm(path):
    return posixpath.normpath("/" + path).replace("//", "/")


def attributes(path):
    found = paramiko.SFTPAttributes()
    found.filename = posixpath.basename(path) or "/"
    found.st_uid = found.st_gid = 0
    found.st_atime = found.st_mtime = 1_700_000_000
    if path in FOLDERS:
        found.st_mode = stat.S_IFDIR | 0o755
        found.st_size = 0
    else:
        found.st_mode = stat.S_IFREG | 0o644
        found.st_size = len(FILES[path])
    return found


class Handle(paramiko.SFTPHandle):
    def __init__(self, path):
        super().__init__()
        self.path = path

    def read(self, offset, length):
        return FILES[self.path][offset:offset + length]

    def stat(self):
        return attributes(self.path)


class Tree(paramiko.SFTPServerInterface):
    def canonicalize(self, path):
        return norm(path)

    def list_folder(self, path):
        path = norm(path)
        if path not in FOLDERS:
            return paramiko.SFTP_NO_SUCH_FILE
        return [attributes(posixpath.join(path, name)) for name in sorted(FOLDERS[path])]

    def stat(self, path):
        path = norm(path)
        if path not in FOLDERS and path not in FILES:
            return paramiko.SFTP_NO_SUCH_FILE
        return attributes(path)

    lstat = stat

    def open(self, path, flags, attr):
        path = norm(path)
        if path not in FILES:
            return paramiko.SFTP_NO_SUCH_FILE
        if flags & (os.O_WRONLY | os.O_RDWR):
            return paramiko.SFTP_PERMISSION_DENIED
        return Handle(path)


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == settings["user"] and password == settings["password"]:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


KEY = paramiko.Ed25519Key.from_private_key_file(settings["host_key"])


def serve(connection):
    transport = paramiko.Transport(connection)
    transport.add_server_key(KEY)
    transport.set_subsystem_handler("sftp", paramiko.SFTPServer, Tree)
    try:
        transport.start_server(server=Server())
    except Exception:
        transport.close()
        return
    transport.join()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", settings["port"]))
listener.listen(16)
print("listening", flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
