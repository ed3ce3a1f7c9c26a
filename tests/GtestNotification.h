// googletest's one use of std::mutex and std::condition_variable, which the win32
// thread model lacks, on a Windows event instead. Included before every source of
// googletest and the test programs.
#pragma once

#include <windows.h>

#include "../support/Win.h"

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { SetEvent(event_.get()); }
    void WaitForNotification() { WaitForSingleObject(event_.get(), INFINITE); }

private:
    UniqueHandle event_;
};

}  // namespace internal
}  // namespace testing
