// gtest main shared by every test program: each process gets a private scratch folder and points
// every per-user location (registry, application data, documents, temporary files) into it, so
// tests never touch the user's real settings and may run in parallel.

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kest::test::IsolateProcess();
  int rc = RUN_ALL_TESTS();
  kest::test::CleanupProcess();
  return rc;
}
