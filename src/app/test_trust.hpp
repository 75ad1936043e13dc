#pragma once

// Compiled into the test and demo builds only: the product build trusts nothing but the system's roots.

#include "app/startup.hpp"

namespace quarn::app {

// Trusts the certificate in the file that QUARN_TEST_CA_FILE names for the built-in origin's
// host and for 127.0.0.1, in the web views and in the updater, and takes the update endpoint
// and public key from QUARN_TEST_UPDATE_ENDPOINT and QUARN_TEST_UPDATE_PUBKEY when they are set,
// and pkexec and apt-get from the folder QUARN_TEST_INSTALLER_DIR names; the install goes through
// the test builds' helper, given the key and apt-get as arguments since pkexec passes no environment.
// Reads the environment: call it before any thread starts.
StartupHooks test_trust_hooks();

}  // namespace quarn::app
