// Numbers of a stated width and byte order on buffered streams, one byte
// at a time, and IEEE 754 single, double and 80-bit extended conversions.
// "HighLow" is big-endian, "LowHigh" little-endian; Read32Bits and
// Write32Bits without a suffix are little-endian.
#ifndef QUOB_PORTABLEIO_H
#define QUOB_PORTABLEIO_H

#include <cstdio>

int ReadByte(FILE *fp);
int Read16BitsLowHigh(FILE *fp);
int Read16BitsHighLow(FILE *fp);
int Read24BitsHighLow(FILE *fp);
int Read32Bits(FILE *fp);
int Read32BitsHighLow(FILE *fp);
void ReadBytes(FILE *fp, char *p, int n);
void ReadBytesSwapped(FILE *fp, char *p, int n);
double ReadIeeeFloatHighLow(FILE *fp);
double ReadIeeeFloatLowHigh(FILE *fp);
double ReadIeeeDoubleHighLow(FILE *fp);
double ReadIeeeDoubleLowHigh(FILE *fp);
double ReadIeeeExtendedHighLow(FILE *fp);
double ReadIeeeExtendedLowHigh(FILE *fp);

void Write8Bits(FILE *fp, int i);
void Write16BitsLowHigh(FILE *fp, int i);
void Write16BitsHighLow(FILE *fp, int i);
void Write32Bits(FILE *fp, int i);
void Write32BitsLowHigh(FILE *fp, int i);
void Write32BitsHighLow(FILE *fp, int i);
void WriteBytes(FILE *fp, const char *p, int n);
void WriteBytesSwapped(FILE *fp, const char *p, int n);
void WriteIeeeFloatLowHigh(FILE *fp, double num);
void WriteIeeeFloatHighLow(FILE *fp, double num);
void WriteIeeeDoubleLowHigh(FILE *fp, double num);
void WriteIeeeDoubleHighLow(FILE *fp, double num);
void WriteIeeeExtendedLowHigh(FILE *fp, double num);
void WriteIeeeExtendedHighLow(FILE *fp, double num);

// Conversions on big-endian IEEE images (most significant byte first).
double ConvertFromIeeeSingle(const char *bytes);
double ConvertFromIeeeDouble(const char *bytes);
double ConvertFromIeeeExtended(const char *bytes);
void ConvertToIeeeSingle(double num, char *bytes);
void ConvertToIeeeDouble(double num, char *bytes);
void ConvertToIeeeExtended(double num, char *bytes);

#endif
