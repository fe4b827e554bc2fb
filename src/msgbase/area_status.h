// The status texts of an area pass, one of which ends every area line. The
// texts are the same for every base format; "index file" and "data file" are
// the format's index and header/data files.
#ifndef QUENTOR_MSGBASE_AREA_STATUS_H
#define QUENTOR_MSGBASE_AREA_STATUS_H

constexpr char STATUS_OK[] = "OK";
constexpr char STATUS_NOTHING_TO_DO[] = "Nothing to do";
constexpr char STATUS_OPEN_INDEX[] = "ERROR: Can't open index file";
constexpr char STATUS_INDEX_INFO[] = "ERROR: Can't gather information about index file";
constexpr char STATUS_INDEX_TOO_BIG[] = "ERROR: Index file is too big";
constexpr char STATUS_INDEX_SIZE[] = "ERROR: Incorect index file size";
constexpr char STATUS_NO_MEMORY[] = "ERROR: Insufficient memory available";
constexpr char STATUS_READ_INDEX[] = "ERROR: Can't read index file";
constexpr char STATUS_OPEN_DATA[] = "ERROR: Can't open data file";
constexpr char STATUS_READ_DATA[] = "ERROR: Can't read data file";
constexpr char STATUS_WRITE_DATA[] = "ERROR: Can't write data file";
constexpr char STATUS_WRITE_INDEX[] = "ERROR: Can't write index file";

// The status of an area whose base name (directory prefix and area name)
// does not fit the program's 255-character limit; no file is opened.
constexpr char STATUS_BASE_NAME_TOO_LONG[] = "ERROR: Base name too long";

#endif
