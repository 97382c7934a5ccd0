/*
 * Converts message data to and from its wire form. encode() turns objects and arrays into JSON
 * text labelled "json". decode() splits the encoding at its slashes and undoes steps from the
 * right, each working on the result of the one before, until none is left or one cannot be undone.
 */
#include "Velmora/platform/ably/DataEncoding.h"

#include "Velmora/platform/ably/WireCodec.h"

#include <QByteArray>

#include <vector>

namespace velmora::ably {

DataEncoding DataEncoding::encode(const nlohmann::json& value)
{
    // Invalid UTF-8 inside strings is replaced, where dump() would throw by default.
    if (value.is_object() || value.is_array())
        return {value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "json"};
    // Other values, such as strings and numbers, go unchanged with an empty encoding.
    return {value, {}};
}

DataEncoding DataEncoding::decode(nlohmann::json data, const std::string& encoding)
{
    std::vector<std::string> steps;
    if (!encoding.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = encoding.find('/', start);
            steps.push_back(encoding.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    // "json/utf-8/base64" turns base64 text into bytes, then a string, then a JSON value. With
    // "foo/base64" only base64 is undone, and "foo" is returned as the remaining encoding.
    while (!steps.empty()) {
        const std::string& step = steps.back();
        if (step == "base64" && data.is_string()) {
            const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(data.get<std::string>()),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) break;
            const auto* p = reinterpret_cast<const std::uint8_t*>(decoded.decoded.constData());
            data = nlohmann::json::binary(std::vector<std::uint8_t>(p, p + decoded.decoded.size()));
        } else if (step == "utf-8" && (data.is_binary() || data.is_string())) {
            // Data that is a string already needs no conversion, but the step still counts as
            // done.
            if (data.is_binary()) {
                const auto& bytes = data.get_binary();
                data = std::string(bytes.begin(), bytes.end());
            }
        } else if (step == "json" && data.is_string()) {
            auto parsed = WireCodec::parseJson(data.get<std::string>());
            // A step is removed only after it succeeds, so a failure leaves data and label
            // matching.
            if (!parsed) break;
            data = std::move(*parsed);
        } else {
            break;
        }
        steps.pop_back();
    }
    std::string remaining;
    for (const auto& s : steps) remaining += (remaining.empty() ? "" : "/") + s;
    return {std::move(data), std::move(remaining)};
}

} // namespace velmora::ably
