// Each line below makes a label or tooltip that Qt may read as rich text; the check names them.
void nameLabel(QWidget* parent, const QString& peerName)
{
    auto* label = new QLabel(peerName, parent);
    label->setTextFormat(Qt::RichText);
    label->setToolTip(peerName);
    auto* key = new QPushButton(QString(peerName).replace('&', "&&"), parent);
}

class StatusKey final : public QLabel {
};
