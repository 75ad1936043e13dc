// The program library's entry, which the executable calls in a first instance.
#include <memory>

#include "app/startup.hpp"
#include "shell/program_library.hpp"
#include "shell/single_instance.hpp"

#ifdef QUARN_TEST_TRUST
#include "app/test_trust.hpp"
#endif

extern "C" [[noreturn]] __attribute__((visibility("default"))) void quarn_program_run(
    quarn::shell::SingleInstance* instance) {
  // The executable and the library must agree on the entry's type.
  [[maybe_unused]] quarn::shell::ProgramEntry entry = &quarn_program_run;
  std::unique_ptr<quarn::shell::SingleInstance> owned(instance);
#ifdef QUARN_TEST_TRUST
  quarn::app::run(std::move(owned), quarn::app::test_trust_hooks());
#else
  quarn::app::run(std::move(owned));
#endif
}
