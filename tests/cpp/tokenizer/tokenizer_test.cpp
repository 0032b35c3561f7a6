#include <gtest/gtest.h>

#include "text/tokenizer/tokenizer.hpp"
