/*
 * Exercises the signature store, which keeps a bounded number of id-to-signature pairs and drops
 * the oldest id first, and then the free functions that make call ids and share one store across
 * the process.
 */
#include "dialect/gemini_signatures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using dialect::gemini::SignatureStore;

TEST(GeminiSignatureStore, ForgetsTheOldestIdBeyondCapacity) {
  SignatureStore store;
  // The default capacity is 4096, so the 4097th new id, "id4096", pushes out "id0" and leaves
  // "id1" as the oldest.
  for (int i = 0; i < 4097; ++i) store.remember("id" + std::to_string(i), "s" + std::to_string(i));
  EXPECT_EQ(store.size(), 4096u);
  EXPECT_EQ(store.recall("id0"), std::nullopt);
  EXPECT_EQ(store.recall("id1"), "s1");
  EXPECT_EQ(store.recall("id4096"), "s4096");
}

TEST(GeminiSignatureStore, RememberingAgainReplacesTheSignatureButKeepsThePlace) {
  SignatureStore store(3);
  store.remember("a", "1");
  store.remember("b", "2");
  store.remember("c", "3");
  store.remember("a", "new");
  EXPECT_EQ(store.recall("a"), "new");
  EXPECT_EQ(store.size(), 3u);
  // "a" is still the oldest: the next new id pushes it out.
  store.remember("d", "4");
  EXPECT_EQ(store.recall("a"), std::nullopt);
  EXPECT_EQ(store.recall("b"), "2");
  EXPECT_EQ(store.recall("d"), "4");
}

TEST(GeminiSignatureStore, ProcessStoreAndCallIds) {
  const std::string id = dialect::gemini::new_call_id();
  // Five characters of "call_" plus sixteen lowercase letters or digits make 21.
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(id.substr(0, 5), "call_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 5), std::string::npos);
  EXPECT_NE(dialect::gemini::new_call_id(), id);

  EXPECT_EQ(dialect::gemini::recall_signature(id), std::nullopt);
  dialect::gemini::remember_signature(id, "sig");
  EXPECT_EQ(dialect::gemini::recall_signature(id), "sig");
}

}  // namespace
