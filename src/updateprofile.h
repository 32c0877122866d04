#ifndef UPDATEPROFILE_H
#define UPDATEPROFILE_H

#include "updatebase.h"

#include <QByteArray>

// profile.db to its schema version, with its default settings, and the assay
// variables filled from the calibration curves.
class UpdateProfile : public UpdateBase
{
    Q_OBJECT

public:
    static const int targetVersion = 3;
    static const Description description;

    explicit UpdateProfile(QObject *parent = nullptr);

    bool update() override;
    bool updateAfterStamp() override;

    // Translation files compiled by the older toolkit key this class's texts
    // by their GBK bytes; null for any other text.
    static QByteArray legacyKey(const char *context, const char *sourceText);

private:
    bool upgradeToVersion1();
    bool writeVersion2Defaults();
    bool insertCaption(int index, const QString &value);
    bool insertSetting(const char *setting, const QString &value, int line, OnFailure onFailure, const Applied &applied);
};

#endif // UPDATEPROFILE_H
