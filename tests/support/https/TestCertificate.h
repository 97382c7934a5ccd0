// A throwaway certificate for the HTTPS stand-ins: a self-signed certificate for 127.0.0.1 and
// localhost with its key, made by the openssl program at test time in a private folder
// (never kept in the repository). The certificate file doubles as the CA file a client trusts.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class TemporaryDirectory;

class TestCertificate {
public:
    /// None when openssl is missing or fails.
    static std::optional<TestCertificate> make();
    ~TestCertificate();
    TestCertificate(TestCertificate&&) noexcept;
    TestCertificate& operator=(TestCertificate&&) noexcept;

    std::string certificateFile() const;
    std::string keyFile() const;

private:
    TestCertificate();
    std::unique_ptr<TemporaryDirectory> folder_;
};

} // namespace velmora::test
