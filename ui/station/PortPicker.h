#pragma once
// Ports to add: those present with their numbers, devices, USB identity, and the aliases (network
// ports among them), listed anew each time the list opens; or one typed.

#include <QComboBox>

namespace station {

class PortPicker : public QComboBox {
    Q_OBJECT
public:
    explicit PortPicker(QWidget *parent = nullptr);

    void refresh();
    // The port meant: a listed one's name, or the text as typed.
    QString chosen() const;
    void showPopup() override;
};

} // namespace station
