// The faces and sizes Qt has loaded on this thread (the font engines in its private cache), by
// family, pixel size and weight: a first load reads and parses the face's file, so tests show a
// draw loads none by comparing the set before and after.
#pragma once

#include <QFontDatabase>
#include <QtGui/private/qfont_p.h>

#include <set>
#include <string>

namespace velmora::test {

inline std::set<std::string> loadedFaces()
{
    std::set<std::string> faces;
    const QFontCache* cache = QFontCache::instance();
    for (auto it = cache->engineCache.cbegin(); it != cache->engineCache.cend(); ++it) {
        const QFontDef& def = it.key().def;
        faces.insert((def.families.join(',') + " " + QString::number(def.pixelSize) + "px " + QString::number(def.weight))
                         .toStdString());
    }
    return faces;
}

} // namespace velmora::test
