#include "wick_core/curl_easy.hpp"

#include <mutex>

namespace wick_core::curl_easy {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void direct_only(CURL* easy) {
    // An empty proxy name means none, even with http_proxy, https_proxy or
    // all_proxy set.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
}

}  // namespace wick_core::curl_easy
