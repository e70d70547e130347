// GoogleTest's ASSERT_* macros `return`, which a coroutine cannot; these `co_return` instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                         \
  if (!(cond)) {                                     \
    ADD_FAILURE() << "assertion failed: " #cond;     \
    co_return;                                       \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
