#include "wick_core/kubernetes/cluster.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "wick_core/error.hpp"

namespace wick_core::kubernetes {

namespace {

bool regular_file_at(const std::string& path) {
    struct stat info {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether the UTF-8 context is usable: something besides white space, and no
// C0 or C1 control character (C1 is U+0080..U+009F, encoded 0xC2 0x80..0x9F).
bool usable_context(std::string_view context) {
    bool visible = false;
    for (std::size_t i = 0; i < context.size(); ++i) {
        const auto byte = static_cast<unsigned char>(context[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        if (byte == 0xc2 && i + 1 < context.size()) {
            const auto next = static_cast<unsigned char>(context[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
        if (byte != ' ') visible = true;
    }
    return visible;
}

}  // namespace

void validate(const source::SourceConfig& config) {
    if (!regular_file_at(config.root))
        throw Error("Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path");
    if (!usable_context(config.username))
        throw Error("Укажите имя контекста Kubernetes / Enter a Kubernetes context");
    if (!config.host.empty() && !regular_file_at(config.host))
        throw Error("Укажите абсолютный путь к kubectl / Select an absolute kubectl path");
}

}  // namespace wick_core::kubernetes
