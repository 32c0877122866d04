#ifndef WRITEGATE_H
#define WRITEGATE_H

struct sqlite3;
struct GatedFile;

// Holds back what an upgrade's connection writes to its database file, so
// that a connection of its own can check the file's bytes as they were while
// the upgrade's first steps run in SQLite's cache.
namespace WriteGate {

// Puts the gate beneath SQLite's default VFS, for the connections opened from
// then on. Installing it again does nothing.
void install();

// While a Hold lives, a write or truncation of the connection's main file
// waits for release(): then it goes ahead or, once the file has failed its
// check, is refused, so that nothing changes a damaged file. A file opened
// without the gate is not held.
class Hold
{
public:
    explicit Hold(sqlite3 *connection);
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    bool holds() const { return m_file != nullptr; }
    // From any thread.
    void release(bool writesMayGoAhead);
    // A write waits for release().
    bool writeWaiting() const;

private:
    GatedFile *m_file = nullptr;
};

} // namespace WriteGate

#endif // WRITEGATE_H
