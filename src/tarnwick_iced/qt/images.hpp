// The pictures built into the program (the logo), drawn from their vector
// sources at the size and pixel ratio asked for.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <string_view>

namespace tarnwick_iced::qt {

// The picture named `name` (":/images/<name>.svg"); the logo for an unknown
// name.
QPixmap image_pixmap(std::string_view name, QSize size, qreal pixel_ratio = 1);
// The program's icon for the window and the tray.
QIcon program_icon();

}  // namespace tarnwick_iced::qt
