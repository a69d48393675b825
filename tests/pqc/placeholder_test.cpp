#include <gtest/gtest.h>
TEST(Pqc, Builds) { SUCCEED(); }
