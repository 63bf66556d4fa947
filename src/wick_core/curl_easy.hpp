// What every libcurl transfer of the program starts from: the library set up
// once per process, and a direct connection to the peer. The proxy variables
// of the environment are ignored, so a proxy set for other programs never
// sees a site's pages, a bucket's keys or the update check.
#pragma once

#include <curl/curl.h>

namespace wick_core::curl_easy {

// Sets libcurl up once for the process; every client calls it before its
// first handle.
void global_init();

// Turns any proxy off for `easy`, whatever the environment says. Called again
// after each `curl_easy_reset`.
void direct_only(CURL* easy);

}  // namespace wick_core::curl_easy
