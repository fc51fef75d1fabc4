/*
 * Tracks each thread's current loop in a thread-local pointer; a nested loop destroys its locals
 * while still current, then restores the outer one.
 */
#include "event_loop.hpp"

namespace kestrune::service {

namespace {
thread_local EventLoop* this_thread_loop = nullptr;
}

EventLoop::EventLoop(boost::asio::io_context& io, HandBack& hand_back)
    : io_(io), hand_back_(hand_back), outer_(this_thread_loop) {
  this_thread_loop = this;
}

EventLoop::~EventLoop() {
  while (!locals_.empty()) locals_.pop_back();
  this_thread_loop = outer_;
}

EventLoop* EventLoop::current() {
  return this_thread_loop;
}

}  // namespace kestrune::service
