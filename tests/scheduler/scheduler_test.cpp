// The scheduler's hold on SIGINT and SIGTERM: caught, with workers or without (a scan on one
// thread stops in the handler), put back as found when it ends or finishes.
#include <csignal>

#include <gtest/gtest.h>

#include "scheduler/scheduler.h"

namespace {

extern "C" void other_handler(int) {}

using Handler = void (*)(int);

Handler handler_of(int sig) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

void set_handler(int sig, Handler h) {
    struct sigaction sa {};
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

TEST(Scheduler, StopSignalsCaughtAndPutBackAsFound) {
    const struct {
        const char* name;
        Handler before;
    } found[] = {{"default", SIG_DFL}, {"ignored", SIG_IGN}, {"another handler", other_handler}};
    for (const auto& f : found) {
        for (int jobs : {1, 4}) {
            for (bool finish : {false, true}) {
                SCOPED_TRACE(testing::Message() << f.name << ", --jobs " << jobs
                                                << (finish ? ", finished" : ", not finished"));
                for (int sig : {SIGINT, SIGTERM}) set_handler(sig, f.before);
                {
                    Scheduler s(jobs);
                    EXPECT_EQ(s.parallel(), jobs > 1);
                    EXPECT_FALSE(s.stopped());
                    // An ignored signal stays ignored, as for a background job's SIGINT.
                    const bool caught = f.before != SIG_IGN;
                    for (int sig : {SIGINT, SIGTERM})
                        EXPECT_EQ(handler_of(sig) != f.before, caught) << sig;
                    if (finish) {
                        EXPECT_EQ(s.finish(), 0);
                        for (int sig : {SIGINT, SIGTERM})
                            EXPECT_EQ(handler_of(sig), f.before) << sig;
                    }
                }
                for (int sig : {SIGINT, SIGTERM}) EXPECT_EQ(handler_of(sig), f.before) << sig;
            }
        }
    }
    for (int sig : {SIGINT, SIGTERM}) set_handler(sig, SIG_DFL);
}

}  // namespace
