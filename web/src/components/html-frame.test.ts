import { describe, expect, it } from 'vitest';
import { frameDocument, MAX_FRAME_HEIGHT, reportedHeight } from './html-frame';

describe('frameDocument', () => {
  it("puts the height reporter before the app's HTML, aimed at the page's origin only", () => {
    const doc = frameDocument('<!-- <p>open comment', 'http://localhost:7001');
    expect(doc.indexOf('<script>')).toBe(0);
    expect(doc.endsWith('<!-- <p>open comment')).toBe(true);
    expect(doc).toContain('"http://localhost:7001")');
    expect(doc.match(/<\/script>/g)).toHaveLength(1);
  });

  it("no origin text can close the reporter's script", () => {
    expect(frameDocument('', 'http://a</script><img src=x onerror=alert(1)>')).not.toContain('</script><img');
  });
});

describe('reportedHeight', () => {
  it.each([
    [{ quorvaneFrameHeight: 300 }, 300],
    [{ quorvaneFrameHeight: 0 }, 0],
    [{ quorvaneFrameHeight: 1e12 }, MAX_FRAME_HEIGHT],
    [{ quorvaneFrameHeight: -1 }, null],
    [{ quorvaneFrameHeight: Number.NaN }, null],
    [{ quorvaneFrameHeight: Number.POSITIVE_INFINITY }, null],
    [{ quorvaneFrameHeight: '300' }, null],
    [{ quorvaneFrameHeight: 300, extra: 1 }, null],
    [{ height: 300 }, null],
    [300, null],
    [null, null],
    ['{"quorvaneFrameHeight":300}', null],
  ])('%j gives %j', (data, height) => {
    expect(reportedHeight(data)).toBe(height);
  });
});
