/*
 * Checks that a one-line document parses without an error.
 */
#include "toml/document.hpp"
#include <gtest/gtest.h>
TEST(Toml, Smoke) { EXPECT_TRUE(toml::Document::parse("a = 1\n").ok()); }
