/*
 * Turns one crawl into a capture folder. The crawl runs first and leaves its bodies in the store;
 * these are then placed under "original/", and the offline copy is derived from them, from the
 * stored renderings and from the drafts the crawl left. That order matters, because write_offline
 * reads pages, style sheets and images back through their original paths. It can also add issues
 * to the report, so the report is serialized last.
 */
#include "wick_core/web/crawl/capture.hpp"

#include <fstream>
#include <iterator>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/decode.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/offline/paths.hpp"
#include "wick_core/web/offline/rewrite.hpp"
#include "wick_core/web/scope.hpp"
#include "wick_core/web/offline/svg.hpp"

namespace fs = std::filesystem;

namespace wick_core::web {

namespace {

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw os_error(errno, path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw os_error(errno, path.string());
    return bytes;
}

}  // namespace

void require_credentials(const HttpOptions& options, const auth::HttpAuth& auth) {
    if ((options.basic_auth || options.use_cookies) && !auth.version())
        throw Error(std::string(i18n::text("Не удалось прочитать учётные данные HTTP-профиля",
                                           "Could not read the HTTP profile credentials")));
}

Capture capture_profile(std::string_view start_url, const HttpOptions& options, const fs::path& store_folder,
                        const std::optional<persistence::PreviousSnapshot>& previous, const auth::HttpAuth& auth,
                        const Progress& progress, std::string_view job, const Progress& writing) {
    // Both checks come before the store is opened, so a refused start URL or missing credentials
    // end the call before any crawl state is touched.
    scope::validate_start(options, start_url);
    require_credentials(options, auth);
    url::Url start = validate_url(start_url);
    std::optional<std::string> previous_id = previous ? std::optional(previous->snapshot_id) : std::nullopt;
    persistence::Store store = persistence::Store::open(store_folder, start.href(), options, previous_id, auth.version());
    // Filled only after the previous snapshot has opened, so a new report does not name one that
    // could not be used. The store is given the id either way.
    std::optional<std::string> used_previous;
    if (previous) {
        try {
            store.set_previous(std::make_shared<const persistence::Previous>(
                persistence::Previous::open(*previous, start.href(), auth.version())));
            used_previous = previous->snapshot_id;
        } catch (const Error&) {
            // A cancellation is an Error too and would be swallowed by this catch; the check
            // raises it again.
            cancel::check();
        }
    }
    if (!job.empty() && store.job() != job) {
        // Without this, crawl() would find the finished checkpoint and return its report at once.
        // Retiring comes before the new job name is set: in the reverse order, a run cut off in
        // between would leave the old crawl looking like this job's own.
        if (auto checkpoint = store.checkpoint(); checkpoint && checkpoint->finished) store.retire_finished();
        store.set_job(job);
    }
    cancel::check();
    // Drafts are keyed by position in report.resources, so that list must keep its order until
    // write_offline has run. Resources taken over from a checkpoint have no draft here and are
    // parsed from their stored text instead.
    PageDrafts drafts;
    Report report = crawl(start.href(), options, &store, used_previous, auth, false, progress, &drafts);

    storage::TempDir dir = storage::temp_dir("tarnwick-http-");
    storage::check(dir.path(), 1048576);
    fs::create_directory(dir.path() / "original");
    fs::create_directory(dir.path() / "offline");
    for (const Resource& resource : report.resources) {
        cancel::check();
        // A body that is gone fails the whole capture, unlike a page nested too deeply, which only
        // costs itself.
        auto body = persistence::body_path(store, resource);
        if (!body) throw Error("Missing or damaged completed HTTP body");
        persistence::link_or_copy(*body, dir.path() / resource.original_path);
    }
    write_offline(dir.path(), report, store, writing, &drafts);
    storage::write(dir.path() / "http-report.json", report.pretty());
    return Capture{std::move(report), std::move(dir)};
}

void write_offline(const fs::path& folder, Report& report, const persistence::Store& store, const Progress& writing,
                   const PageDrafts* drafts) {
    offline::Links links(report.resources);
    std::uint64_t pages = 0;
    std::uint64_t written_pages = 0;
    for (const Resource& resource : report.resources) pages += html_type(resource.content_type) ? 1 : 0;
    if (writing) writing(0, pages);
    // The pages are flushed together once all are written.
    storage::FlushGroup written;
    // The crawl reserves the index path under this same condition, so the two must change
    // together.
    const bool page_list = report.limits.use_sitemap || !report.limits.additional_urls.empty();
    for (std::size_t i = 0; i < report.resources.size(); ++i) {
        const Resource& resource = report.resources[i];
        cancel::check();
        url::Url document = url::Url::parse_or_throw(resource.final_url);
        const bool html = html_type(resource.content_type);
        const bool css = css_type(resource.content_type);
        std::optional<std::string> text;
        // Empty also when the draft could not be read back; the page is then decoded and rewritten
        // in full.
        std::optional<std::string> draft = html && drafts ? drafts->get(i) : std::nullopt;
        PageRequests requests;
        // Runs even when there is a draft, since fill_page still needs the requests the browser
        // made.
        if (resource.rendered) {
            auto rendering = store.rendered(validate_url(resource.url), resource.request_headers);
            if (!rendering)
                throw Error(std::string(i18n::text("Не удалось сохранить страницу из браузера",
                                                   "Could not capture the rendered page")));
            text = std::move(rendering->html);
            requests = std::move(rendering->requests);
        } else if ((html && !draft) || css) {
            std::string bytes = read_whole(folder / resource.original_path);
            text = decode(bytes, resource.content_type);
        }
        std::vector<std::string> outputs{resource.offline_path};
        // The first resource is the start page. It gets a second copy at the index path unless it
        // already lies there or a page list will take that place.
        if (i == 0 && html && !page_list && resource.offline_path != "offline/index.html")
            outputs.emplace_back("offline/index.html");
        // One odd page must not cost the whole copy.
        const bool unreadable = !draft && html && text && too_deep_for_offline(*text);
        // Outside the loop over outputs, so a start page written twice is reported once.
        if (unreadable) issue(report, validate_url(resource.url), nested_too_deeply());
        for (const std::string& output : outputs) {
            fs::path target = folder / output;
            fs::create_directories(target.parent_path());
            // Worked out for each output, because the same page at two paths needs different
            // relative links.
            url::Url local = offline::local_url(output);
            if (unreadable) {
                storage::write_file(target, source_page(*text), false, written);
            } else if (draft) {
                storage::write_file(target, fill_page(*draft, local, links, requests), false, written);
            } else if (html && text) {
                storage::write_file(target, rewrite_page(*text, document, local, links, requests), false, written);
            } else if (css && text) {
                storage::write_file(target, rewrite_css(*text, document, local, links, requests), false, written);
            } else if (output.ends_with(".svg")) {  // one too large to read is not kept
                // The recorded size decides before the file is read; an image of exactly
                // MARKUP_LIMIT bytes is still processed.
                storage::write_file(target,
                                    resource.bytes > MARKUP_LIMIT
                                        ? std::string(EMPTY_SVG)
                                        : offline_svg(read_whole(folder / resource.original_path)),
                                    false, written);
            } else {
                persistence::link_or_copy(folder / resource.original_path, target);
            }
        }
        // Counts pages, not files: with three pages the calls run from (0, 3) to (3, 3), even if
        // the first was written twice.
        if (html && writing) writing(++written_pages, pages);
    }
    written.flush();
    if (page_list) offline::write_index(folder, report.resources);
}

}  // namespace wick_core::web
