// The certificates the tests of one program share (tls_test_server.h); apart
// from the TLS test server itself because it reports to the running test.
#include <gtest/gtest.h>

#include "tls_test_server.h"

namespace zorvtest {

const TestCertificates& sharedTestCertificates() {
    static TestCertificates* made = [] {
        TestCertificates* certificates = new TestCertificates;
        std::string error;
        if (!certificates->make(&error)) ADD_FAILURE() << error;
        else loadTrustStoreOnce(*certificates);
        return certificates;
    }();
    return *made;
}

}  // namespace zorvtest
