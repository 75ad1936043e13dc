#include "base/main_context_thread.hpp"

#include <utility>

#include "base/guarded.hpp"

namespace quarn::base {
namespace {

using Job = std::function<void()>;

void run_job(Job& job) { guarded("main context: a job", job); }

void attach(GMainContext* context, GSourceFunc function, gpointer data, GDestroyNotify destroy) {
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), function, data, destroy);
  g_source_attach(source.get(), context);
}

}  // namespace

MainContextThread::MainContextThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

MainContextThread::~MainContextThread() { stop(); }

void MainContextThread::start() {
  if (started() || stopped_) return;
  thread_ = std::thread([context = context_.get(), loop = loop_.get()] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
}

void MainContextThread::post(Job job) {
  // Not g_main_context_invoke: before the loop runs, it would run the job on any thread that
  // can take the context. Only the running loop's thread owns it.
  if (g_main_context_is_owner(context_.get())) {
    run_job(job);
    return;
  }
  attach(
      context_.get(),
      [](gpointer data) -> gboolean {
        run_job(*static_cast<Job*>(data));
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

void MainContextThread::stop() {
  stopped_ = true;
  if (!thread_.joinable()) return;
  // Quit from inside the loop: a quit before the thread has entered it would be lost.
  attach(
      context_.get(),
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_.get(), nullptr);
  thread_.join();
}

}  // namespace quarn::base
