// Where the maker's web service is and which extra CA the app trusts: settings with
// environment overrides, like the ingest and playback hosts.
#pragma once
#include <string>

namespace velmora {

class WebServiceConfiguration {
public:
    WebServiceConfiguration() = delete;
    /// $VELMORA_WEB_HOST, else the setting "velmora.webHost", else the maker's host. May carry
    /// a port ("127.0.0.1:8443"). Read once per process.
    static const std::string& webHost();
    /// "https://" + webHost(): the base of every web API call.
    static std::string panelBase();
    /// A PEM file of extra CA certificates to trust: $VELMORA_EXTRA_CA_FILE, else the setting
    /// "velmora.extraCAFile", else empty (none). Read at every call.
    static std::string extraCAFile();
    /// The media server's path list: https://<ingest host>:9997/v3/paths/list.
    static std::string mediaPathsListURL();
};

} // namespace velmora
