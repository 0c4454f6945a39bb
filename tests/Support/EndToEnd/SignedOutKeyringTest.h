#pragma once
// The fixture of the end-to-end tests that run the application on the test display
// with the test keyring: the test is skipped (failed in CI) without either, and the
// keyring holds no session before or after it.
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QString>
#include <gtest/gtest.h>

namespace brintovale::test {

// Where the application keeps its session and a browser sign-in's waiting verifier.
inline const QString kService = QStringLiteral("com.brintovale.auth");
inline const QString kSessionKey = QStringLiteral("com.brintovale.auth.session");
inline const QString kVerifierKey = QStringLiteral("com.brintovale.auth.session-code-verifier");

class SignedOutKeyringTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("a Secret Service keyring", keyring.isReachable());
        keyring.remove(kSessionKey);
    }
    void TearDown() override { keyring.remove(kSessionKey); }

    SecretServiceCredentialStore keyring{kService};
};

} // namespace brintovale::test
