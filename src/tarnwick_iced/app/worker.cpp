#include "tarnwick_iced/app/worker.hpp"

#include <pthread.h>

namespace tarnwick_iced::app {

std::string operation_stopped() {
    return std::string(wick_core::i18n::text("Фоновая операция остановилась", "Background operation stopped"));
}

void name_thread(const std::string& name) {
    // The system takes at most 15 bytes and a NUL.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool start_detached(const std::string& name, std::function<void()> run, std::string& error) {
    try {
        std::thread thread([name, run = std::move(run)]() mutable {
            name_thread(name);
            try {
                run();
            } catch (...) {
                // A post that fails (the runtime is gone) ends the thread quietly.
            }
        });
        thread.detach();
        return true;
    } catch (const std::system_error& failure) {
        error = failure.code().message();
        return false;
    }
}

}  // namespace tarnwick_iced::app
