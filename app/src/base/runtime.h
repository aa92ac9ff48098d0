// Where commands run: one serial thread for the commands that answer at once
// (in arrival order, one at a time), a task pool, and a pool for blocking work
// (keys, signing, checking, the network). The GTK main thread only hands over.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tomel {

class WorkQueue {
public:
    WorkQueue(std::string name, unsigned threads);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> job);

private:
    void loop();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct Runtime {
    WorkQueue commands{"tomel-commands", 1};
    WorkQueue tasks{"tomel-tasks", 4};
    WorkQueue blocking{"tomel-blocking", 8};
};

}  // namespace tomel
