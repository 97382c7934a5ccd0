/*
 * Picks apart and checks addresses as plain text, using QUrl just for the host comparison. The
 * stream id reader is lenient and skips empty or incomplete query pieces, while the path and digit
 * checks refuse the whole text at the first character that does not fit.
 */
#include "Velmora/sessions/SessionURLs.h"

#include <QUrl>

#include <vector>

namespace velmora {
namespace {

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
}

} // namespace

std::optional<std::string> streamIDFromSRTURL(std::string_view url)
{
    const auto parts = splitDroppingEmpty(url, '?');
    if (parts.size() < 2) return std::nullopt;
    for (std::string_view piece : splitDroppingEmpty(parts[1], '&')) {
        // Leading "=" signs are skipped, so the key ends at the first "=" after them; later ones
        // stay in the value.
        const std::size_t keyStart = piece.find_first_not_of('=');
        if (keyStart == std::string_view::npos) continue;
        const std::size_t equals = piece.find('=', keyStart);
        if (equals == std::string_view::npos) continue;
        const std::string_view key = piece.substr(keyStart, equals - keyStart);
        std::string_view value = piece.substr(equals + 1);
        // An empty value moves on to the next pair, whereas a bare "publish:" ends the search with
        // none.
        if (key != "streamid" || value.empty()) continue;
        if (value.starts_with("publish:")) value.remove_prefix(8);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

bool hasSameHTTPSHost(const std::string& url, const std::string& reference)
{
    const QUrl checked(QString::fromStdString(url));
    const QUrl base(QString::fromStdString(reference));
    // Only url must be https; the scheme of reference is not looked at. QUrl lowercases hosts, so
    // case makes no difference.
    if (!checked.isValid() || checked.scheme() != QLatin1String("https")) return false;
    return checked.host() == base.host();
}

bool isSafeStreamPath(std::string_view path)
{
    if (path.empty() || path.size() > 1024) return false;
    std::size_t start = 0;
    // Unlike splitDroppingEmpty(), this loop keeps empty pieces in order to refuse them. Running
    // while start equals the size is what catches a trailing slash: "a/" ends with an empty piece
    // at 2.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        for (char c : piece)
            if (!isUnreserved(c)) return false;
        start = end + 1;
    }
    return true;
}

bool isSixASCIIDigits(std::string_view text)
{
    if (text.size() != 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace velmora
