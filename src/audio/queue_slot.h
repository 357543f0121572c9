// A queue field that can be replaced by a new empty queue while audio callbacks use it.
// Callbacks reach the current queue through a Use guard: two atomic operations, no lock, and the
// queue stays alive for the whole callback. Other threads take a shared reference under a mutex
// that no callback ever takes. replace() waits until no callback is inside before it lets the
// old queue go, so no callback is left with a freed queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::detail {

template <class Queue>
class QueueSlot {
 public:
  QueueSlot() : _owner(std::make_shared<Queue>()) { _current.store(_owner.get()); }
  QueueSlot(const QueueSlot&) = delete;
  QueueSlot& operator=(const QueueSlot&) = delete;

  // The queue that the field names now; stays valid while the reference is held.
  std::shared_ptr<Queue> get() const {
    std::lock_guard lock(_mutex);
    return _owner;
  }

  // Installs a new empty queue; the old one and its items are dropped once nobody uses it.
  void replace() {
    auto fresh = std::make_shared<Queue>();
    std::shared_ptr<Queue> old;
    {
      std::lock_guard lock(_mutex);
      old = std::exchange(_owner, fresh);
      _current.store(fresh.get(), std::memory_order_seq_cst);
    }
    // A callback that entered after the store sees the new queue; wait out the ones before it.
    while (_users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  // For callbacks: the current queue, pinned for the guard's lifetime.
  class Use {
   public:
    explicit Use(QueueSlot& slot) : _slot(slot) {
      _slot._users.fetch_add(1, std::memory_order_seq_cst);
      _queue = _slot._current.load(std::memory_order_seq_cst);
    }
    ~Use() { _slot._users.fetch_sub(1, std::memory_order_release); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Queue* operator->() const { return _queue; }
    Queue& operator*() const { return *_queue; }

   private:
    QueueSlot& _slot;
    Queue* _queue;
  };

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<Queue> _owner;
  std::atomic<Queue*> _current{nullptr};
  std::atomic<int> _users{0};
};

// Storage of played blocks handed back from a playback callback (single producer) to the output
// source (single consumer), so that the callback neither frees nor the source allocates in
// steady state. When full, the callback drops the block instead.
template <class T, std::size_t N>
class SpentRing {
 public:
  bool push(T&& item) {
    std::size_t head = _head.load(std::memory_order_relaxed);
    std::size_t next = (head + 1) % N;
    if (next == _tail.load(std::memory_order_acquire)) return false;
    _items[head] = std::move(item);
    _head.store(next, std::memory_order_release);
    return true;
  }
  bool pop(T& item) {
    std::size_t tail = _tail.load(std::memory_order_relaxed);
    if (tail == _head.load(std::memory_order_acquire)) return false;
    item = std::move(_items[tail]);
    _tail.store((tail + 1) % N, std::memory_order_release);
    return true;
  }

 private:
  T _items[N];
  std::atomic<std::size_t> _head{0};
  std::atomic<std::size_t> _tail{0};
};

}  // namespace quorvel::detail
