/*
 * Checks the stored form of the settings password: hash_password makes a salted text and
 * verify_password accepts it only for the same password. Damaged variants of a valid hash must be
 * refused.
 */
#include <gtest/gtest.h>

#include "base/password.h"

using namespace kx;

TEST(SettingsPassword, HashesVerifyAndMalformedValuesNeverGrantAccess) {
  const std::string a = base::hash_password("Geheim ä€");
  const std::string b = base::hash_password("Geheim ä€");
  EXPECT_NE(a, b);  // fresh salt each time
  for (const auto& stored : {a, b}) {
    // 32 hex digits of salt, a colon and 64 hex digits of key make 97 characters.
    ASSERT_EQ(stored.size(), 97u);
    EXPECT_EQ(stored[32], ':');
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef:"), std::string::npos);
    EXPECT_TRUE(base::verify_password("Geheim ä€", stored));
    EXPECT_FALSE(base::verify_password("geheim ä€", stored));
    EXPECT_FALSE(base::verify_password("", stored));
  }
  const std::string salt = a.substr(0, 32), key = a.substr(33);
  // Every variant is tried with the right password, so only its form can cause the refusal. The
  // "zz" and "ä" cases keep the length at 97, since "ä" takes two bytes in UTF-8, and so get past
  // a check of length alone.
  for (const std::string& bad : {std::string(), salt + key, salt + ":" + key + ":", salt + "::" + key,
                                 "zz" + salt.substr(2) + ":" + key, salt.substr(1) + ":" + key,
                                 salt + ":" + key.substr(0, 63), salt + ":ä" + key.substr(2)})
    EXPECT_FALSE(base::verify_password("Geheim ä€", bad)) << bad;
}
