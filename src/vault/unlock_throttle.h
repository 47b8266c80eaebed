#pragma once
// Slows down guessing of the master password: after a few failed attempts in a row each
// further attempt waits, longer each time up to a cap; a success starts over. Attempts still
// running count as failures until they end, so a burst of parallel guesses is slowed too.
// The caller waits outside every lock (the throttle only answers how long).
#include <chrono>
#include <mutex>

namespace vault {

class UnlockThrottle {
 public:
  struct Options {
    int free_attempts = 3;                       // failures allowed without waiting
    std::chrono::milliseconds first_delay{250};  // the wait after them, doubled each time
    std::chrono::milliseconds max_delay{3000};   // never longer than this
  };

  UnlockThrottle() = default;
  explicit UnlockThrottle(const Options& o) : opts_(o) {}

  // Registers an attempt; answers how long it waits before it starts.
  std::chrono::milliseconds Begin();
  // Ends an attempt registered by Begin.
  void End(bool succeeded);

  // One attempt from Begin to End; End(false) unless Succeeded() was called.
  class Attempt {
   public:
    explicit Attempt(UnlockThrottle& t) : t_(t), wait_(t.Begin()) {}
    ~Attempt() { t_.End(ok_); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    std::chrono::milliseconds Wait() const { return wait_; }
    void Succeeded() { ok_ = true; }

   private:
    UnlockThrottle& t_;
    std::chrono::milliseconds wait_;
    bool ok_ = false;
  };

 private:
  Options opts_;
  std::mutex mu_;     // guards failures_ and running_
  int failures_ = 0;  // failed attempts since the last success
  int running_ = 0;   // attempts begun and not ended
};

}  // namespace vault
