// The program's entry: the application with its one window, until that window is closed.

#include "FormCOM.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    ostra::InitApplication();
    // Destroyed before the application: its controls first, then the port.
    ostra::TFormMain FormMain;
    FormMain.show();
    return app.exec();
}
