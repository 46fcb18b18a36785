// The launcher's environment variables, called in this process; the abnormal ends as
// death tests (status 0xC0000409).
#include "base/environment.h"
#include "tests/support/process.h"
#include "tests/support/scoped_variable.h"
#include "state/launcher_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

const int FAST_FAIL = (int)FAST_FAIL_STATUS;

TEST(EnvironmentVariables, AbsentAndEmptyGiveNoValue)
{
    ScopedVariable absent(L"ZORVAT_TEST_VALUE", std::nullopt);
    EXPECT_EQ(get_env_var("ZORVAT_TEST_VALUE"), nullptr);
    set_env_var("ZORVAT_TEST_VALUE", L"");
    EXPECT_EQ(get_env_var("ZORVAT_TEST_VALUE"), nullptr);
    set_env_var("zorvat_test_value", L"v\x00e4lue \x2603");
    wchar_t *value = get_env_var("ZORVAT_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(narrow(value), narrow(L"v\x00e4lue \x2603"));
    free(value);
}

TEST(EnvironmentVariables, LongestValueFitsTheReadBuffer)
{
    // 32767 characters with the terminator is the system's limit for a variable (Wine's
    // GetEnvironmentVariableW cuts anything longer to this, whatever the buffer).
    ScopedVariable restore(L"ZORVAT_TEST_VALUE", std::nullopt);
    std::wstring longest(32766, L'v');
    set_env_var("ZORVAT_TEST_VALUE", longest.c_str());
    wchar_t *value = get_env_var("ZORVAT_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(wcslen(value), 32766u);
    free(value);
}

TEST(EnvironmentVariables, NameOfUpTo39Characters)
{
    std::string name_39 = "ZORVAT_" + std::string(32, 'N');
    ScopedVariable restore(widen(name_39).c_str(), std::nullopt);
    set_env_var(name_39.c_str(), L"ok");
    wchar_t *value = get_env_var(name_39.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(narrow(value), "ok");
    free(value);
    std::string name_40 = name_39 + "N";
    EXPECT_EXIT(get_env_var(name_40.c_str()), ::testing::ExitedWithCode(FAST_FAIL), "");
    EXPECT_EXIT(set_env_var(name_40.c_str(), L"x"), ::testing::ExitedWithCode(FAST_FAIL), "");
}

}  // namespace
