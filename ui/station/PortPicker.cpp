/*
 * An editable combo box that lists the present ports and takes a typed name as well. refresh()
 * refills the list from flash::PortsPresent(), once at construction and again before each popup,
 * and keeps the edit's text. chosen() turns that text back into a port name through the item's
 * data.
 */
#include "PortPicker.h"

#include "PortSystem.h"

#include "PortReport.h"

#include <QLineEdit>

namespace station {

PortPicker::PortPicker(QWidget *parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(28);
    lineEdit()->setPlaceholderText(
        QStringLiteral("COM5, %1 or tcp://host:4001").arg(QLatin1String(ostra::PortSystem::ExampleDevicePath)));
    refresh();
}

void PortPicker::refresh()
{
    const QString typed = currentText();
    clear();
    for (const flash::PresentPort &p : flash::PortsPresent()) {
        QStringList parts;
        if (!p.com.isEmpty())
            parts << p.com;
        parts << p.device;
        if (!p.description.isEmpty())
            parts << p.description;
        if (!p.usbId.isEmpty())
            parts << QStringLiteral("USB ") + p.usbId;
        if (!p.serialNumber.isEmpty())
            parts << QStringLiteral("serial ") + p.serialNumber;
        if (!p.alias.isEmpty())
            parts << (p.network ? QStringLiteral("network port")
                      : !p.problem.isEmpty() ? QStringLiteral("no network port: ") + p.problem
                      : !p.present ? QStringLiteral("alias, not present")
                                   : QStringLiteral("alias"));
        // What is added: the number when there is one, so that a re-pointed alias is followed.
        addItem(parts.join(QStringLiteral("  \u2014  ")), p.com.isEmpty() ? p.device : p.com);
    }
    // Filling the list can select an item, so the selection is dropped first; dropping it empties
    // the edit, so the typed text goes back last.
    setCurrentIndex(-1);
    setEditText(typed);
}

QString PortPicker::chosen() const
{
    const QString text = currentText().trimmed();
    // Only a whole label matches: a picked "COM5  —  device" gives its data, "COM5", while a typed
    // name that is no label is returned as it stands, trimmed.
    const int i = findText(text);
    return i >= 0 ? itemData(i).toString() : text;
}

void PortPicker::showPopup()
{
    refresh();
    QComboBox::showPopup();
}

} // namespace station
