/*
 * Turns a restored folder of encrypted objects into plain JSON manifests sorted for kubectl.
 * export_payload first decrypts the index, which yields the key for the objects and their expected
 * hashes, and compares the number of files with the number of records. Each object then goes
 * through one loop: decrypt, check the hash, parse, clean up jobs, choose a folder, write. The
 * encrypted input is removed only after the last manifest and the instructions are written, so an
 * earlier failure leaves it in place.
 */
#include "wick_core/kubernetes/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/archive.hpp"
#include "wick_core/kubernetes/buffer.hpp"
#include "wick_core/kubernetes/index.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/location.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::kubernetes {

namespace fs = std::filesystem;

// The folder names quoted here repeat those returned by export_folder, so renaming one there means
// changing both language halves. The text says "existing" folders because a folder is created only
// when some object goes into it.
const std::string_view RESTORE_TEXT =
    "Восстановление конфигурации Kubernetes\n"
    "\n"
    "В каждой команде укажите kubeconfig и контекст целевого кластера.\n"
    "Проверьте назначение командой\n"
    "  kubectl --kubeconfig=<target-file> --context=<target-context> cluster-info\n"
    "\n"
    "Применяйте существующие нумерованные папки по порядку\n"
    "  kubectl --kubeconfig=<target-file> --context=<target-context> apply --server-side -f <directory>\n"
    "\n"
    "После 02-crds дождитесь состояния Established у нужных CRD. Затем установите\n"
    "контроллеры и конверсионные вебхуки, которые нужны пользовательским ресурсам.\n"
    "Папка manual-bootstrap содержит настройки kubeadm исходного кластера, в том числе\n"
    "его адрес API и CA. Разберите её отдельно и сохраните настройки целевого кластера.\n"
    "Перед повтором проверьте конфликты, неизменяемые поля и внешние хранилища.\n"
    "Манифесты содержат расшифрованные Secrets. Храните их в приватной папке.\n"
    "\n"
    "Kubernetes configuration restore\n"
    "\n"
    "Specify the destination kubeconfig and context in every command.\n"
    "Use the cluster-info command above to confirm the destination. Apply each\n"
    "existing numbered directory in order. After 02-crds, wait for the required\n"
    "CRDs to become Established. Install any operators and conversion webhooks\n"
    "required by your custom resources before applying them. Review manual-bootstrap\n"
    "separately. It contains the source cluster's kubeadm settings, including its\n"
    "API endpoint and CA. Preserve the destination cluster's bootstrap settings.\n"
    "Review conflicts,\n"
    "immutable fields and external storage before retrying. Keep the exported\n"
    "manifests private because they contain decrypted Secrets.\n";

namespace {

// A whole file opened for reading.
snapshot::FileReader open_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno, path.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is copied first because close may overwrite it.
        int error = errno;
        ::close(fd);
        throw os_error(error, path.string());
    }
    return snapshot::FileReader(fd, 0, static_cast<std::uint64_t>(info.st_size));
}

// Returns a pointer into the object, not a copy, or null when the path is missing or holds
// something other than a string. It is good only while that part of the object stays unchanged.
const std::string* string_at(const json::Value& object, const char* pointer) {
    json::Value::json_pointer where(pointer);
    if (!object.contains(where)) return nullptr;
    const json::Value& value = object.at(where);
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Picks out objects that describe the source cluster itself. API version, kind, namespace and name
// all have to match, so a ConfigMap called kube-proxy in another namespace counts as ordinary
// configuration.
bool bootstrap(const json::Value& object) {
    auto api_version = object.find("apiVersion");
    if (api_version == object.end() || *api_version != "v1") return false;
    const std::string* kind = string_at(object, "/kind");
    const std::string* ns = string_at(object, "/metadata/namespace");
    const std::string* name = string_at(object, "/metadata/name");
    if (!kind || !ns || !name) return false;
    if (*kind == "Secret" && *ns == "kube-system") {
        if (*name == "kubeadm-certs") return true;
        const std::string* type = string_at(object, "/type");
        return name->starts_with("bootstrap-token-") && type && *type == "bootstrap.kubernetes.io/token";
    }
    if (*kind == "ConfigMap" && *ns == "kube-public") return *name == "cluster-info";
    // The prefix test at the end also takes names with a version suffix, such as
    // kubelet-config-1.23.
    if (*kind == "ConfigMap" && *ns == "kube-system")
        return *name == "kubeadm-config" || *name == "kubelet-config" || *name == "kube-proxy" ||
               name->starts_with("kubelet-config-");
    return false;
}

// A job's selector and controller labels are made by the API server; applied
// again they would clash with the new job's.
void fix_job(json::Value& object) {
    const std::string* kind = string_at(object, "/kind");
    const std::string* api_version = string_at(object, "/apiVersion");
    if (!kind || *kind != "Job" || !api_version || !api_version->starts_with("batch/")) return;
    auto spec = object.find("spec");
    if (spec == object.end() || !spec->is_object()) return;
    auto manual = spec->find("manualSelector");
    // The selector survives only if manualSelector is exactly true, since it was then chosen by
    // the user and not generated. A missing or false value drops it.
    if (manual == spec->end() || *manual != json::Value(true)) spec->erase("selector");
    auto template_ = spec->find("template");
    if (template_ == spec->end() || !template_->is_object()) return;
    auto metadata = template_->find("metadata");
    if (metadata == template_->end() || !metadata->is_object()) return;
    auto labels = metadata->find("labels");
    if (labels == metadata->end() || !labels->is_object()) return;
    for (const char* label :
         {"controller-uid", "batch.kubernetes.io/controller-uid", "job-name", "batch.kubernetes.io/job-name"})
        labels->erase(label);
}

std::size_t count_entries(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code code;
    fs::directory_iterator it(folder, code);
    if (code) throw os_error(code.value(), folder.string());
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // below throws instead of returning a count that is too low.
    for (; it != fs::directory_iterator(); it.increment(code)) ++count;
    if (code) throw os_error(code.value(), folder.string());
    return count;
}

// lstat does not follow links, so a symbolic link to a directory gives false, as does a missing
// name.
bool real_directory(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string_view export_folder(const json::Value& object) {
    // Tested before the kind, because these Secrets and ConfigMaps would otherwise land in
    // 03-configuration. For the rest the kind decides: a Deployment goes to 04-workloads, a
    // Service falls through to 03-configuration.
    if (bootstrap(object)) return "manual-bootstrap";
    const std::string* kind = string_at(object, "/kind");
    if (!kind) return "03-configuration";
    if (*kind == "Namespace") return "01-namespaces";
    if (*kind == "CustomResourceDefinition") return "02-crds";
    for (std::string_view workload : {"Pod", "Job", "CronJob", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"})
        if (*kind == workload) return "04-workloads";
    for (std::string_view hook : {"APIService", "MutatingWebhookConfiguration", "ValidatingWebhookConfiguration"})
        if (*kind == hook) return "05-webhooks-and-api-services";
    return "03-configuration";
}

void export_payload(const fs::path& folder, std::string_view password) {
    Index index;
    {
        snapshot::FileReader file = open_file(folder / INDEX_FILE);
        IndexDecryptor decrypted(file, password);
        index = read_index(decrypted);
    }
    const age::X25519Identity identity = parse_identity(index.identity.view());
    // read_index has refused duplicate paths, so equal counts, together with every listed file
    // opening below, mean that the folder holds nothing the index does not name.
    if (count_entries(folder / OBJECTS_FOLDER) != index.objects.size())
        throw Error("Unexpected Kubernetes archive objects");

    std::size_t counter = 0;
    ZeroingBuffer plain;
    ZeroingBuffer text;
    for (const Record& record : index.objects) {
        cancel::check();
        plain.clear();
        {
            snapshot::FileReader file = open_file(folder / record.file);
            io::Buffered buffered(file, 8192);
            age::Decryptor decrypted(buffered, identity);
            // One byte beyond the limit is asked for, so that 134,217,729 bytes read reveal an
            // object that is too large, while one of exactly 134,217,728 still passes.
            read_up_to(decrypted, plain, MAX_PLAINTEXT + 1);
        }
        // The hash covers the stored text, so it is compared before parsing and before fix_job
        // changes the object.
        if (plain.size() > MAX_PLAINTEXT || sha256_hex(plain.view()) != record.hash)
            throw Error("Kubernetes archive object failed integrity verification");
        json::Value object;
        try {
            object = json::parse(plain.view());
        } catch (const Error&) {
            throw Error("Invalid Kubernetes backup object");
        }
        fix_job(object);
        const fs::path target = folder / std::string(export_folder(object));
        if (!real_directory(target)) storage::private_dir(target);
        text.clear();
        write_compact(object, text);
        // One counter runs through all folders, so numbers follow index order and may have gaps
        // within a folder: a Namespace and then a Deployment become 01-namespaces/000001.json and
        // 04-workloads/000002.json. Six digits suffice for the 99,999 records an index may hold.
        const fs::path path = target / fmt::format("{:06}.json", ++counter);
        storage::GuardedFile out = private_output(path, folder);
        out.write_all(text.view());
        out.sync_all();
    }
    storage::write(folder / "RESTORE.txt", RESTORE_TEXT);
    std::error_code code;
    // Removal starts here, so any step that still needs the encrypted objects must stay above this
    // line.
    fs::remove_all(folder / OBJECTS_FOLDER, code);
    if (code) throw os_error(code.value(), (folder / OBJECTS_FOLDER).string());
    // remove returns false without an error code when the name does not exist, so ENOENT is
    // reported for that case.
    if (!fs::remove(folder / INDEX_FILE, code) || code)
        throw os_error(code ? code.value() : ENOENT, (folder / INDEX_FILE).string());
}

snapshot::MemberCheck member_check() {
    snapshot::MemberCheck check;
    check.source_kind = "kubernetes";
    check.verify = [](const snapshot::Manifest& manifest, const snapshot::MemberLookup&) {
        verify_manifest(manifest.files);
    };
    check.restored = [](const fs::path& folder, std::optional<std::string_view> password) {
        if (!password)
            throw Error(std::string(i18n::text("Для старого зашифрованного архива нужен пароль",
                                               "This legacy encrypted archive requires a password")));
        export_payload(folder, *password);
    };
    return check;
}

}  // namespace wick_core::kubernetes
