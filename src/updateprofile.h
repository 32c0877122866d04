#ifndef UPDATEPROFILE_H
#define UPDATEPROFILE_H

#include "updatebase.h"

#include <QByteArray>

// profile.db to schema version 3, with its default settings, and the assay
// variables filled from the calibration curves.
class UpdateProfile : public UpdateBase
{
    Q_OBJECT

public:
    explicit UpdateProfile(QObject *parent = nullptr);

    bool update() override;

    // Translation files compiled by the older toolkit key this class's texts
    // by their GBK bytes; null for any other text.
    static QByteArray legacyKey(const char *context, const char *sourceText);

private:
    bool upgradeToVersion1();
    bool writeVersion2Defaults();
    bool insertSetting(const char *name, const QString &value, int line, OnFailure onFailure);
};

#endif // UPDATEPROFILE_H
