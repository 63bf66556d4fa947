#include "tarnwick_iced/system/process_exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tarnwick_iced {

void end_process(int status, const std::function<void()>& teardown) {
    if (teardown) {
        try {
            teardown();
        } catch (...) {
            // Ending anyway: nothing is left to report it to.
        }
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace tarnwick_iced
