#pragma once
// Where the page's commands run, off the main thread: a few threads fed in arrival order by one
// channel. More than one, so that a command that waits on the user (a permission dialog) does
// not hold up the status polls behind it; a few at most, so that a burst of calls queues
// instead of making a thread each.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "base/channel.h"

namespace qov::commands {

class Runner {
  public:
    using Call = std::move_only_function<void()>;

    explicit Runner(std::size_t max_threads = 4);
    // Calls already queued still run; each thread ends when it finds none left.
    ~Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Queues the call, starting a thread for it when none is free and fewer than the most run;
    // calls begin in the order they came. False, with the call destroyed unrun, when no thread
    // runs and none can start.
    bool post(Call call);

    struct Shared;

  private:
    Runner(std::size_t max_threads, std::pair<Sender<Call>, Receiver<Call>> channel);

    std::size_t max_threads_;
    std::shared_ptr<Shared> shared_;
    Sender<Call> calls_;
};

}  // namespace qov::commands
