// Precompiled for the toolkit and its tests: the Qt headers nearly every file includes. Asio's
// block pool comes first, as in every other translation unit (cmake/ZirozuruCommon.cmake).
#include "common/block_pool.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>
