#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// The readers take a path, so each input is written to one private file that
// lives as long as the fuzzing process and is rewritten for every input.
class InputFile {
public:
    // `suffix` names the file as the preview would meet it ("input.docx").
    explicit InputFile(const char *suffix);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Replaces the file's content; aborts if the disk refuses, since every
    // later input would then test nothing.
    const QString &write(const uint8_t *data, size_t size);

private:
    QString m_path;
    char m_folder[64];
    char m_file[128];
};
