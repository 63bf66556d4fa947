/*
 * Renders built-in SVG pictures into transparent pixmaps, and builds the program's icon by drawing
 * the logo once for each listed side.
 */
#include "tarnwick_iced/qt/images.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "tarnwick_iced/qt/style.hpp"

namespace tarnwick_iced::qt {

QPixmap image_pixmap(std::string_view name, QSize size, qreal pixel_ratio) {
    register_resources();
    QString path = QStringLiteral(":/images/") + QString::fromUtf8(name.data(), qsizetype(name.size())) +
                   QStringLiteral(".svg");
    if (!QFile::exists(path)) path = QStringLiteral(":/images/logo.svg");
    QSvgRenderer renderer(path);
    QPixmap pixmap(size * pixel_ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    // Set after drawing, so the renderer fills the real pixels: a size of 36 at ratio 2 is drawn
    // at 72 and shown at 36.
    pixmap.setDevicePixelRatio(pixel_ratio);
    return pixmap;
}

QIcon program_icon() {
    QIcon icon;
    for (int side : {16, 18, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(image_pixmap("logo", QSize(side, side)));
    return icon;
}

}  // namespace tarnwick_iced::qt
