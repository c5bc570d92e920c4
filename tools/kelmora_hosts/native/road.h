/* The fit's road, served in one request (road.c). */
#ifndef KELMORA_REALHOST_ROAD_H
#define KELMORA_REALHOST_ROAD_H

/* Replies to `road ...`: words[0] is "road"; the series comes in a file the request names. */
void reply_road(char **words, int count);

#endif
