#pragma once
// The plain functions through which the engine creates, runs and frees the
// converters. Calling order for one body: create, convert once, free.
// Create functions answer null when memory runs out; convert functions answer
// kConvNoConverter for a null converter and (except the movie converter)
// kConvException when an exception escapes the run; free functions ignore null.
#include "ConvStream.h"

class ConverterPWC2Gif;
class ConverterJ2k2Jpeg;
class ConverterKvSwf2Swf;

ConverterPWC2Gif* initConverterPWC2Gif(const ConvOptions* options, const ConvParams* params);
int convertPWC2Gif(ConverterPWC2Gif* converter, ConvStream* stream);
void freeConverterPWC2Gif(ConverterPWC2Gif* converter);

ConverterJ2k2Jpeg* initConverterJ2k2Jpeg(const ConvOptions* options, const ConvParams* params);
int convertJ2k2Jpeg(ConverterJ2k2Jpeg* converter, ConvStream* stream);
void freeConverterJ2k2Jpeg(ConverterJ2k2Jpeg* converter);

ConverterKvSwf2Swf* initConverterKvSwf2Swf(const ConvOptions* options, const ConvParams* params);
int convertKvSwf2Swf(ConverterKvSwf2Swf* converter, ConvStream* stream);
void freeConverterKvSwf2Swf(ConverterKvSwf2Swf* converter);
