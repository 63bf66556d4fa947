#!/bin/sh
# Debian's Chromium for tests that run as root, where it refuses to start
# without its sandbox switched off. Named by TARNWICK_CHROMIUM; everything
# else, the DevTools pipe on descriptors 3 and 4 included, passes through.
if [ "$(id -u)" = 0 ]; then
    exec /usr/bin/chromium --no-sandbox "$@"
fi
exec /usr/bin/chromium "$@"
