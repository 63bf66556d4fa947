// The capture entry point of a web project: the crawl into its crawl store,
// then the capture folder with the raw answers ("original/"), the offline
// copy ("offline/") and the report ("http-report.json").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "wick_core/storage.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/web/crawl/crawl.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/persistence/previous.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web {

// A finished capture; the folder and everything in it go with the value.
struct Capture {
    Report report;
    storage::TempDir dir;
};

// Crawls the site into the crawl store at `store_folder` and fills a new
// temporary capture folder. An unusable previous snapshot is ignored.
// `job` names the backup job: a crawl that an earlier job finished is not
// answered again (its copy may never have been published), its bodies are
// only asked for again with conditional requests; an unfinished one
// resumes. Without a job a finished crawl in the store is the answer.
// `writing` is told, on the calling thread, how many pages of the offline
// copy are written of how many, before the first and after each.
Capture capture_profile(std::string_view start_url, const HttpOptions& options,
                        const std::filesystem::path& store_folder,
                        const std::optional<persistence::PreviousSnapshot>& previous, const auth::HttpAuth& auth,
                        const Progress& progress, std::string_view job = {}, const Progress& writing = {});

// Writes "offline/" of the capture folder from the crawl's report: pages and
// style sheets rewritten, other files linked or copied from "original/", and
// "offline/index.html". A page nested too deeply to be rewritten is written as
// its source text and recorded as an issue of the report. A page with a
// draft in `drafts` (made by the crawl) is completed from it, unparsed.
void write_offline(const std::filesystem::path& capture_folder, Report& report, const persistence::Store& store,
                   const Progress& writing = {}, const PageDrafts* drafts = nullptr);

// "Could not read the HTTP profile credentials" when the options send
// credentials that were not prepared.
void require_credentials(const HttpOptions& options, const auth::HttpAuth& auth);

}  // namespace wick_core::web
