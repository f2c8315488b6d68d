#pragma once

class QCoreApplication;
class QTranslator;

namespace finder {

// Loads Qt's own Chinese texts (the message boxes' buttons, the text fields'
// menus) into translator, from where this platform keeps Qt's translations
// or from a translations folder beside the program, and installs it. The
// window is Chinese whatever the system's language, so these are too.
// Answers whether they were found.
bool install_qt_translation(QCoreApplication &app, QTranslator &translator);

} // namespace finder
