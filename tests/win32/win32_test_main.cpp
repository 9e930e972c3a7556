// The main of the Windows tests that have none of their own (fail_fast.cpp
// is linked into every one).
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
