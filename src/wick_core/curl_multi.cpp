/*
 * Connects libcurl's multi interface to the event loop in both directions. Inside curl's calls,
 * on_socket and on_timer only record what curl wants and schedule waits; when a wait or the timer
 * completes, act drives curl and finish_done reports the ended transfers. The map of watches is
 * the shared state: a socket handler acts only while the watch it was made for is still the one
 * stored under its socket number.
 */
#include "wick_core/curl_multi.hpp"

#include <poll.h>
#include <unistd.h>

#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "wick_core/curl_easy.hpp"
#include "wick_core/error.hpp"

namespace wick_core::curl_multi {

namespace asio = boost::asio;

// curl owns the descriptor held here, so it must be released before a Watch is destroyed; the
// descriptor's destructor would otherwise close curl's socket. The two flags allow one outstanding
// wait per direction.
struct Engine::Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
};

Engine::Engine(asio::io_context& io, const char* failure) : io_(io), timer_(io) {
    // The descriptor service must exist before an engine that is itself a
    // service of the loop, so that it is still there when the engine lets
    // its descriptors go.
    asio::posix::stream_descriptor earlier(io_);
    curl_easy::global_init();
    multi_ = curl_multi_init();
    if (!multi_) throw Error(failure);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Engine::~Engine() { shutdown(); }

void Engine::shutdown() {
    if (!multi_) return;
    timer_.cancel();
    // Cleanup can still call on_socket and on_close, so the watches must outlive it; the loop
    // below releases whatever those calls left.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [socket, watch] : watches_) {
        boost::system::error_code ignored;
        watch->descriptor.cancel(ignored);
        (void)watch->descriptor.release();
    }
    watches_.clear();
}

bool Engine::add(CURL* easy, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    // A socket curl closes without telling the socket callback first is
    // forgotten all the same, before its number can come back for another.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    return curl_multi_add_handle(multi_, easy) == CURLM_OK;
}

void Engine::remove(CURL* easy) {
    if (multi_) curl_multi_remove_handle(multi_, easy);
}

void Engine::kick() {
    asio::post(io_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

void Engine::act(int socket, int events) {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    finish_done();
}

void Engine::finish_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        // The arguments are read before the call and the message is not touched after it, because
        // finished may remove the easy handle and so invalidate the message.
        if (transfer) transfer->finished(static_cast<int>(message->data.result));
    }
}

void Engine::forget(int socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    boost::system::error_code ignored;
    it->second->descriptor.cancel(ignored);
    (void)it->second->descriptor.release();
    watches_.erase(it);
}

std::shared_ptr<Engine::Watch> Engine::current(int socket, const std::shared_ptr<Watch>& watch) {
    // The kernel reuses descriptor numbers: if socket 9 is closed and opened again, a handler of
    // the first finds a different Watch under 9 and gets null.
    auto it = watches_.find(socket);
    return it != watches_.end() && it->second == watch ? watch : nullptr;
}

int Engine::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& engine = *static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
        engine.forget(socket);
        return 0;
    }
    // Indexing inserts an empty pointer for a new socket, which is why a failed assign must erase
    // the entry again.
    auto& watch = engine.watches_[socket];
    if (!watch) {
        watch = std::make_shared<Watch>(engine.io_);
        boost::system::error_code error;
        watch->descriptor.assign(socket, error);
        if (error) {
            engine.watches_.erase(socket);
            return -1;
        }
    }
    watch->what = what;
    // Arming waits is deferred: curl must not be re-entered from here.
    asio::post(engine.io_, [&engine, socket, weak = std::weak_ptr<Watch>(watch)] {
        if (auto live = weak.lock())
            if (engine.current(socket, live)) engine.arm(socket, live);
    });
    return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
    auto& engine = *static_cast<Engine*>(user);
    engine.timer_.cancel();
    // A negative timeout means curl wants no timer. Zero still goes through the loop, since curl
    // may not be re-entered from its own callback.
    if (timeout_ms < 0) return 0;
    engine.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    engine.timer_.async_wait([&engine](boost::system::error_code error) {
        if (!error) engine.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

int Engine::on_close(void* user, curl_socket_t socket) {
    // The reactor has to let go of the descriptor before the number is closed.
    static_cast<Engine*>(user)->forget(socket);
    return ::close(socket);
}

// Level-triggered waits over the event loop's edge-triggered reactor: a
// socket that is ready already is served at once.
void Engine::arm(int socket, const std::shared_ptr<Watch>& watch) {
    if ((watch->what & CURL_POLL_IN) && !watch->reading) arm_one(socket, watch, true);
    if ((watch->what & CURL_POLL_OUT) && !watch->writing) arm_one(socket, watch, false);
}

void Engine::arm_one(int socket, const std::shared_ptr<Watch>& watch, bool in) {
    (in ? watch->reading : watch->writing) = true;
    auto fire = [this, socket, in, weak = std::weak_ptr<Watch>(watch)](boost::system::error_code error) {
        auto live = weak.lock();
        if (!live) return;
        (in ? live->reading : live->writing) = false;
        if (error == asio::error::operation_aborted || !current(socket, live)) return;
        // A failed wait is curl's to see: it ends the transfer on that socket.
        act(socket, error ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        // curl may have closed the socket or changed its interest during act, so both are looked
        // up afresh before waiting again.
        if (auto still = current(socket, live)) arm(socket, still);
    };
    pollfd probe{socket, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
        // Posting instead of calling keeps a socket that stays ready from recursing through act
        // and arm.
        asio::post(io_, [fire] { fire({}); });
        return;
    }
    watch->descriptor.async_wait(in ? asio::posix::descriptor_base::wait_read
                                    : asio::posix::descriptor_base::wait_write,
                                 fire);
}

}  // namespace wick_core::curl_multi
