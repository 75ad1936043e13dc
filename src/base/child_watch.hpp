#pragma once

// Children nobody waits on with a thread of their own (openers, terminals): one thread for all
// of them reaps each once it ends and hands on what it prints.

#include <functional>
#include <string>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quarn::base {

using ChildEnded = std::function<void(Result<ExitStatus>)>;

// Takes the child over. Its stdout and stderr pipes, where it has them, are read to their end
// (also after its exit: what it started may keep them) and every line goes through diagnostic()
// after the fixed text `says`. ended gets the exit status once, on the watch thread: it must
// return quickly. A child that the thread cannot take is reaped here, blocking.
void watch_child(Child child, std::string says, ChildEnded ended = {});

// Children taken over whose exit or output is still awaited, for tests.
std::size_t watched_children();

}  // namespace quarn::base
