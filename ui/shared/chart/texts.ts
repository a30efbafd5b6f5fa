// The texts of the chart check, worded as the service words the same faults.
export const CHART_CHECK = {
  tooLarge: 'Chart überschreitet das Größenlimit.',
};
