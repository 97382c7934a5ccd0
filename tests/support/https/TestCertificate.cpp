/*
 * Has the openssl program write a self-signed certificate and its key into a temporary folder that
 * the object owns. make() gives out an object only when the program succeeded, and moving the
 * object moves the folder with it.
 */
#include "tests/support/https/TestCertificate.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::test {

TestCertificate::TestCertificate() : folder_(std::make_unique<TemporaryDirectory>()) {}
// Defaulted here, where TemporaryDirectory is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
TestCertificate::~TestCertificate() = default;
TestCertificate::TestCertificate(TestCertificate&&) noexcept = default;
TestCertificate& TestCertificate::operator=(TestCertificate&&) noexcept = default;

std::string TestCertificate::certificateFile() const { return (folder_->path() / "cert.pem").string(); }
std::string TestCertificate::keyFile() const { return (folder_->path() / "key.pem").string(); }

std::optional<TestCertificate> TestCertificate::make()
{
    if (!ChildProcess::available("openssl")) return std::nullopt;
    TestCertificate made;
    // The -nodes option leaves the key without a passphrase, so a server can load it unattended.
    const auto code = ChildProcess::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                         "-keyout", made.keyFile(), "-out", made.certificateFile()},
                                        {}, std::chrono::seconds(60));
    if (code != 0) return std::nullopt;
    return made;
}

} // namespace velmora::test
