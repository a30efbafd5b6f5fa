// The chart document, version 1 (JSON Schema draft-07). The page never compiles this at run
// time: the build turns it into a plain validation module (see validatorPlugin.ts),
// because the window's content policy forbids generated code.

import { LIMITS } from '../limits.ts';

const part = { type: 'string', pattern: '^P[1-8]$' } as const;
const ms = (minimum: number) => ({ type: 'integer', minimum }) as const;

export const chartSchema = {
  $schema: 'http://json-schema.org/draft-07/schema#',
  $id: 'https://schemas.lyrafold.app/chart/v1',
  title: 'Chart',
  type: 'object',
  additionalProperties: false,
  required: ['schemaVersion', 'song', 'parts', 'lines', 'referencePitch'],
  properties: {
    schemaVersion: { const: 1 },
    song: {
      type: 'object',
      additionalProperties: false,
      required: ['title', 'artist', 'durationMs', 'key', 'bpm', 'audioFingerprint'],
      properties: {
        title: { type: 'string', maxLength: LIMITS.song.titleMaxChars },
        artist: { type: 'string', maxLength: LIMITS.song.artistMaxChars },
        durationMs: { type: 'integer', minimum: 1, maximum: LIMITS.chart.maxDurationMs },
        key: { type: 'string', maxLength: 30 },
        bpm: { type: 'number', minimum: 20, maximum: 400 },
        audioFingerprint: { type: ['string', 'null'], maxLength: 4096 },
      },
    },
    parts: { type: 'array', minItems: 1, maxItems: 8, uniqueItems: true, items: part },
    lines: {
      type: 'array',
      maxItems: LIMITS.chart.maxLinesOpened,
      items: {
        type: 'object',
        additionalProperties: false,
        required: ['id', 'startMs', 'endMs', 'text', 'words', 'singers', 'type'],
        properties: {
          id: { type: 'string', pattern: '^[A-Za-z0-9_-]{1,64}$' },
          startMs: ms(0),
          endMs: ms(1),
          text: { type: 'string', maxLength: LIMITS.chart.maxLineChars },
          words: {
            type: 'array',
            maxItems: LIMITS.chart.maxWordsPerLine,
            items: {
              type: 'object',
              additionalProperties: false,
              required: ['text', 'startMs', 'endMs'],
              properties: {
                text: { type: 'string', maxLength: LIMITS.chart.maxWordChars },
                startMs: ms(0),
                endMs: ms(1),
              },
            },
          },
          singers: { type: 'array', minItems: 1, maxItems: 8, uniqueItems: true, items: part },
          type: { enum: ['solo', 'duet', 'group'] },
        },
        allOf: [
          {
            if: { properties: { type: { const: 'solo' } } },
            then: { properties: { singers: { minItems: 1, maxItems: 1 } } },
          },
          {
            if: { properties: { type: { const: 'duet' } } },
            then: { properties: { singers: { minItems: 2, maxItems: 2 } } },
          },
          {
            if: { properties: { type: { const: 'group' } } },
            then: { properties: { singers: { minItems: 2 } } },
          },
        ],
      },
    },
    referencePitch: {
      type: 'object',
      additionalProperties: false,
      required: ['hopMs', 'f0Hz'],
      properties: {
        hopMs: { type: 'number', minimum: 1, maximum: 1000 },
        f0Hz: {
          type: 'array',
          maxItems: 3_600_000,
          items: { type: 'number', minimum: 0, maximum: 20_000 },
        },
      },
    },
  },
} as const;
