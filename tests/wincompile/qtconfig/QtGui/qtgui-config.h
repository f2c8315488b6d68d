// Debian's QtGui configuration with the X11 and Unix desktop parts switched
// off and OpenGL chosen at run time, as in a Windows build of Qt.
#include_next <QtGui/qtgui-config.h>

#undef QT_FEATURE_accessibility_atspi_bridge
#define QT_FEATURE_accessibility_atspi_bridge -1
#undef QT_FEATURE_fontconfig
#define QT_FEATURE_fontconfig -1
#undef QT_FEATURE_xcb
#define QT_FEATURE_xcb -1
#undef QT_FEATURE_xcb_glx_plugin
#define QT_FEATURE_xcb_glx_plugin -1
#undef QT_FEATURE_egl
#define QT_FEATURE_egl -1
#undef QT_FEATURE_dynamicgl
#define QT_FEATURE_dynamicgl 1
